"""Load for bench/records.sh: metric batches posted at full speed, and the
64 MiB batch of the memory figure.

usage: records_load.py ingest RUN CONNECTIONS SECONDS BATCH
         each connection posts batches of BATCH new points (one key per
         connection, steps rising) to run RUN until SECONDS have passed;
         prints "points/s failed slowest_seconds"
       records_load.py big-batch FILE
         writes a batch body of exactly 64 MiB: 1,000,000 points with full
         precision values and times, the rest blanks between members
"""

import http.client
import sys
import threading
import time

PORT = 5173


def steps_text(start, count):
    return ",".join(map(str, range(start, start + count)))


def ingest(run, conns, seconds, size):
    values = ",".join(repr((i % 1000) / 7.0) for i in range(size))
    done, failed, slowest = [0], [0], [0.0]
    lock = threading.Lock()
    end = time.time() + seconds

    def post(index):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
        step = 0
        while time.time() < end:
            body = ('{"metrics":[{"key":"load_%d","step":[%s],"value":[%s]}]}'
                    % (index, steps_text(step, size), values)).encode()
            step += size
            started = time.time()
            try:
                conn.request("POST", f"/api/catalogue/{run}/metrics", body=body)
                answer = conn.getresponse()
                answer.read()
                ok = answer.status == 200
            except OSError:
                ok = False
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
            took = time.time() - started
            with lock:
                slowest[0] = max(slowest[0], took)
                if ok:
                    done[0] += size
                else:
                    failed[0] += 1
        conn.close()

    started = time.time()
    threads = [threading.Thread(target=post, args=(i,)) for i in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{done[0] / (time.time() - started):.0f} {failed[0]} {slowest[0]:.3f}")


def big_batch(path):
    target = 64 << 20
    n = 1000000
    steps = steps_text(0, n)
    values = ",".join(repr(-1.2345678901234567e-100 * (i + 1)) for i in range(n))
    times = ",".join(repr(1798761600.123456 + i) for i in range(n))
    head = '{"metrics":[{"key":"big","step":[%s],"value":[%s],"time":[%s]' % (steps, values, times)
    tail = "}]}"
    pad = target - len(head) - len(tail)
    if pad < 0:
        raise SystemExit(f"body of {len(head)} bytes is over 64 MiB")
    with open(path, "w") as f:
        f.write(head + " " * pad + tail)


if __name__ == "__main__":
    if sys.argv[1] == "ingest":
        ingest(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]))
    else:
        big_batch(sys.argv[2])
