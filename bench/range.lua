-- One 1 MiB range at a random MiB-aligned offset of the 1 GiB file per request.
local mib = 1048576
local count = 1024

init = function(args)
  seed_random()
end

request = function()
  local first = math.random(0, count - 1) * mib
  return wrk.format("GET", nil, { ["Range"] = string.format("bytes=%d-%d", first, first + mib - 1) })
end
