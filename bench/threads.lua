-- Put before every wrk script of the benchmarks: numbers wrk's threads from 1
-- (each thread sees its own as `thread_number`) and gives each thread its own
-- repeatable random sequence through seed_random().
local threads = 0

setup = function(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end

function seed_random()
  math.randomseed(thread_number * 7919)
end
