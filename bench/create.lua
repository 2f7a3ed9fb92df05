-- POST /api/simulations/create with a configuration that no other request
-- of the run has posted (wrk ... URL -- RUN_TAG), the same shape as the
-- reference program's.
local tag = "run"
local n = 0

init = function(args)
  tag = args[1] or "run"
end

request = function()
  n = n + 1
  local body = '{"search":{"spiral":{"step":1.5,"turns":12}},"robot":{"speed":1.5,"sensor_range":3},'
    .. '"world":{"width":200,"height":200,"targets":25},"run":"srv-' .. tag .. '-' .. thread_number .. '-' .. n .. '"}'
  return wrk.format("POST", "/api/simulations/create", { ["Content-Type"] = "application/json" }, body)
end
