-- wrk script of the scale-out test: requests cycle over the paths given after
-- "--", each with the token headers of root user r1.
local paths = {}
local n = 0

function init(args)
  for i, p in ipairs(args) do paths[i] = p end
end

function request()
  n = n % #paths + 1
  return wrk.format("GET", paths[n], {["x-us-authtype"] = "1", ["x-us-token"] = "r1_s"})
end
