-- wrk script of the uncached root daily: request number n asks a 31-day
-- range for root user u(n % 20) in time zone (n / 20) % 25 - 12 starting
-- (n / 500) % 700 days after 2021-01-01. Keys repeat only after 350,000
-- requests, so every answer in a run is computed from MySQL (the same
-- sequence as bench/svc_bare.cc). Arguments: the step (wrk's threads) and
-- the number of the first request (default 0).
local threads = {}
local base = os.time({year = 2021, month = 1, day = 1, hour = 12})

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  step = tonumber(args[1]) or 1
  n = id + (tonumber(args[2]) or 0)
end

function request()
  local user = n % 20
  local tz = math.floor(n / 20) % 25 - 12
  local day = math.floor(n / 500) % 700
  n = n + step
  local first = base + day * 86400
  local path = "/morla/api/v1/stat/root/daily?dt_start=" .. os.date("!%Y-%m-%d", first) ..
      "&dt_end=" .. os.date("!%Y-%m-%d", first + 30 * 86400) .. "&time_zone=" .. tz
  return wrk.format("GET", path, {["x-us-authtype"] = "1", ["x-us-token"] = "u" .. user .. "_bench"})
end
