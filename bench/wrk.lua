-- wrk script for bench/run.sh.
--
-- Always: done() writes the run's figures as one JSON object to $BENCH_OUT.
-- With $BENCH_PREFIX set: every request is POST /unicorn {"name": PREFIX-T-N}, a
-- name never sent before; an answer with all four stores true counts as "ok"
-- and its name goes to $BENCH_OUT.names (one a line). That pairing of answer
-- and name holds because run.sh gives each wrk thread exactly one connection,
-- so a thread's requests and answers strictly alternate.

local prefix = os.getenv("BENCH_PREFIX")
local ALL_TRUE = '{"mysql":true,"mongodb":true,"s3":true,"dynamodb":true}'

local threads = {}
local next_id = 1

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

if prefix then
  local headers = { ["Content-Type"] = "application/json" }

  function init(args)
    sent, ok, not_ok, last = 0, 0, 0, nil
    ok_names = {}
  end

  function request()
    sent = sent + 1
    last = prefix .. "-" .. id .. "-" .. sent
    return wrk.format("POST", "/unicorn", headers, '{"name":"' .. last .. '"}')
  end

  function response(status, headers, body)
    if status == 200 and body == ALL_TRUE then
      ok = ok + 1
      ok_names[#ok_names + 1] = last
    else
      not_ok = not_ok + 1
    end
  end
end

function done(summary, latency, requests)
  local out = assert(io.open(os.getenv("BENCH_OUT"), "w"))
  local sent_total, ok_total, not_ok_total = 0, 0, 0
  if prefix then
    local names = assert(io.open(os.getenv("BENCH_OUT") .. ".names", "w"))
    for _, t in ipairs(threads) do
      sent_total = sent_total + t:get("sent")
      ok_total = ok_total + t:get("ok")
      not_ok_total = not_ok_total + t:get("not_ok")
      for _, name in ipairs(t:get("ok_names")) do names:write(name, "\n") end
    end
    names:close()
  end
  local e = summary.errors
  out:write(string.format(
    '{"requests":%d,"duration_us":%d,"p50_us":%d,"p90_us":%d,"p99_us":%d,"max_us":%d,"mean_us":%f,' ..
    '"errors":{"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d},' ..
    '"sent":%d,"ok":%d,"not_ok":%d}\n',
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(90),
    latency:percentile(99), latency.max, latency.mean,
    e.connect, e.read, e.write, e.status, e.timeout, sent_total, ok_total, not_ok_total))
  out:close()
end
