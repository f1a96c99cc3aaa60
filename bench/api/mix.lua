-- wrk script: requests drawn from a file of query strings (QUERIES, one per line) against /api/v1/search,
-- or a fixed path (PATH_ONLY), with the Authorization value AUTHORIZATION when set; counts the answers by status
-- and prints them with the latency percentiles.
local queries = {}
local path_only = os.getenv("PATH_ONLY")
if path_only == "" then path_only = nil end
local headers = nil
local authorization = os.getenv("AUTHORIZATION")
if authorization and authorization ~= "" then headers = {["Authorization"] = authorization} end
if not path_only then
  for line in io.lines(os.getenv("QUERIES")) do queries[#queries + 1] = line end
end

local threads = {}
function setup(thread)
  thread:set("id", #threads + 1)
  threads[#threads + 1] = thread
end

function init(args)
  statuses = {}
  counter = id * 7919
end

function request()
  if path_only then return wrk.format("GET", path_only, headers) end
  counter = counter + 1
  return wrk.format("GET", "/api/v1/search?" .. queries[counter % #queries + 1], headers)
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("statuses")) do total[status] = (total[status] or 0) + n end
  end
  local bad = 0
  for status, n in pairs(total) do
    io.write(string.format("  status %d: %d\n", status, n))
    if status ~= 200 and status ~= 429 and status ~= 503 then bad = bad + n end
  end
  local e = summary.errors
  io.write(string.format("  socket errors: connect %d, read %d, write %d, timeout %d\n", e.connect, e.read, e.write,
                         e.timeout))
  io.write(string.format("  requests/s %.0f, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                         summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000, latency.max / 1000))
  io.write(string.format("  failed requests (other than 429/503): %d\n",
                         bad + e.connect + e.read + e.write + e.timeout))
end
