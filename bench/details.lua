-- GET /api/simulations/ID for random existing ids; the highest id is the
-- script's argument (wrk ... URL -- MAX_ID).
local max_id = 1

init = function(args)
  max_id = tonumber(args[1]) or 1
  seed_random()
end

request = function()
  return wrk.format("GET", "/api/simulations/" .. math.random(1, max_id))
end
