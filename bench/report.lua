-- Appended to every wrk script of the benchmarks: one machine-readable line
-- with requests/s, MB/s (10^6 bytes) and the count of failed requests
-- (answers outside 2xx/3xx plus socket errors).
done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  local failed = e.status + e.connect + e.read + e.write + e.timeout
  io.write(string.format("BENCH %.1f %.1f %d\n",
    summary.requests / seconds, summary.bytes / seconds / 1e6, failed))
end
