// Runs the CongoDB MongoDB-wire-compatible server in memory: node server.mjs [HOST] [PORT]
//
// Its stock hello answer carries a fresh topologyVersion every time and never holds an
// awaitable hello, so drivers that stream server monitoring (libmongoc pools, pymongo)
// re-poll in a tight loop and burn CPU on both sides. The handler is wrapped here to
// behave like a real standalone server: one topologyVersion for the life of the process,
// and an awaitable hello (one carrying topologyVersion + maxAwaitTimeMS) answered only
// after maxAwaitTimeMS, since nothing about this server's topology ever changes.
import { CongoServer, plugins } from './vendor/index.js';
import { HelloHandler } from './vendor/server/handlers/HelloHandler.js';

const { ObjectId, Long } = plugins.bson;

const host = process.argv[2] ?? '127.0.0.1';
const port = Number(process.argv[3] ?? 27017);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error(`congodb: bad port ${process.argv[3]}`);
  process.exit(2);
}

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

const server = new CongoServer({ host, port, storage: 'memory' });

function shut_down(signal) {
  console.log(`congodb: ${signal}, exiting`);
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
console.log(`congodb: listening on ${host}:${port}`);
