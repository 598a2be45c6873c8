// Runs the CongoDB MongoDB-wire-compatible server (npm package @push.rocks/smartmongo):
//   node server.mjs [HOST] [PORT] [DATA_FILE]
// With DATA_FILE the data is kept in memory, read back from DATA_FILE (JSON) at start, and
// written there again (to a temporary file, then renamed) within PERSIST_MS of a change and
// on SIGTERM/SIGINT; without it, in memory only.
//
// Its stock hello answer carries a fresh topologyVersion every time and never holds an
// awaitable hello, so drivers that stream server monitoring (libmongoc pools, pymongo)
// re-poll in a tight loop and burn CPU on both sides. The handler is wrapped here to
// behave like a real standalone server: one topologyVersion for the life of the process,
// and an awaitable hello (one carrying topologyVersion + maxAwaitTimeMS) answered only
// after maxAwaitTimeMS, since nothing about this server's topology ever changes.
import { renameSync } from 'node:fs';
import { CongoServer, plugins } from '@push.rocks/smartmongo/dist_ts/congodb/index.js';
import { HelloHandler } from '@push.rocks/smartmongo/dist_ts/congodb/server/handlers/HelloHandler.js';

const { ObjectId, Long } = plugins.bson;

const host = process.argv[2] ?? '127.0.0.1';
const port = Number(process.argv[3] ?? 27017);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error(`congodb: bad port ${process.argv[3]}`);
  process.exit(2);
}

const data_file = process.argv[4] ?? '';
const PERSIST_MS = 2_000;

const PROCESS_ID = new ObjectId();
const MAX_AWAIT_MS = 60_000;

function same_topology(tv) {
  if (!tv || !tv.processId || tv.counter === undefined) return false;
  if (String(tv.processId) !== String(PROCESS_ID)) return false;
  return Number(tv.counter) === 0;
}

const stock_handle = HelloHandler.prototype.handle;
HelloHandler.prototype.handle = async function handle(context) {
  const response = await stock_handle.call(this, context);
  response.topologyVersion = { processId: PROCESS_ID, counter: Long.fromNumber(0) };
  const { command } = context;
  const wait_ms = Number(command.maxAwaitTimeMS);
  if (command.topologyVersion !== undefined && Number.isFinite(wait_ms) && wait_ms > 0
      && same_topology(command.topologyVersion)) {
    await new Promise((resolve) => setTimeout(resolve, Math.min(wait_ms, MAX_AWAIT_MS)));
    response.localTime = new Date();
  }
  return response;
};

const server = new CongoServer({ host, port, storage: 'memory', persistPath: data_file || undefined });

// The stock persistence rewrites the file in place once a minute whether anything changed or
// not: replaced by a write after changes only, through a temporary file.
const storage = server.getStorage();
clearInterval(storage.persistInterval);
let dirty = false;
let writing = Promise.resolve();
if (data_file) {
  for (const method of ['createDatabase', 'dropDatabase', 'createCollection', 'dropCollection',
    'renameCollection', 'insertOne', 'insertMany', 'updateById', 'deleteById', 'deleteByIds',
    'saveIndex', 'dropIndex']) {
    const stock = storage[method];
    storage[method] = async function changed(...args) {
      dirty = true;
      return stock.apply(this, args);
    };
  }
}
function write_data() {
  writing = writing.then(async () => {
    if (!dirty) return;
    dirty = false;
    const tmp = `${data_file}.tmp`;
    storage.persistPath = tmp;
    try {
      await storage.persist();
    } finally {
      storage.persistPath = data_file;
    }
    renameSync(tmp, data_file);
  }).catch((err) => console.error(`congodb: writing ${data_file}: ${err.message}`));
  return writing;
}
if (data_file) setInterval(write_data, PERSIST_MS).unref();

let stopping = false;
async function shut_down(signal) {
  if (stopping) return;
  stopping = true;
  console.log(`congodb: ${signal}, exiting`);
  if (data_file) {
    await write_data();
    storage.persistPath = undefined; // written above: not again, in place, by stop()
  }
  try {
    await server.stop();
  } catch (err) {
    console.error(`congodb: stopping: ${err.message}`);
    process.exit(1);
  }
  process.exit(0);
}
process.on('SIGTERM', () => shut_down('SIGTERM'));
process.on('SIGINT', () => shut_down('SIGINT'));

try {
  await server.start();
} catch (err) {
  console.error(`congodb: cannot listen on ${host}:${port}: ${err.message}`);
  process.exit(1);
}
console.log(`congodb: listening on ${host}:${port}${data_file ? `, data in ${data_file}` : ', data in memory only'}`);
