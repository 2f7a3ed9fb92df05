-- The run records of the front-end benchmark, on a catalogue of @count
-- simulations already written: two tags on most runs, three metric keys
-- summarised on every run from the fifth on (the catalogue's metric
-- columns), and on runs 1 to 4 one key "loss" of @points points each (the
-- compare page's curves). The tables are the server's own, made by it on
-- the empty database before these rows go in.
-- usage: sqlite3 FILE ".parameter set @count N" ".parameter set @points P" ".read bench/frontend_records.sql"
BEGIN;
INSERT INTO run_tags SELECT id, 'sweep-' || (id % 40) FROM simulations WHERE id % 5 != 0;
INSERT INTO run_tags SELECT id, CASE id % 3 WHEN 0 THEN 'baseline' WHEN 1 THEN 'wind' ELSE 'calm' END FROM simulations WHERE id % 7 != 0;
INSERT INTO run_metric_summaries
SELECT s.id, k.key, 100, 0, 99, k.low, k.low + (s.id % 13) * 0.1, k.low + (s.id % 17) * 0.05
FROM simulations s, (SELECT 'accuracy' AS key, 0.5 AS low UNION ALL SELECT 'found', 3.0 UNION ALL SELECT 'loss', 0.01) k
WHERE s.id > 4;
-- A falling curve with a little noise, a different one per run.
WITH RECURSIVE step(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM step WHERE i < @points - 1),
run(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM run WHERE id < 4)
INSERT INTO run_metric_points
SELECT run.id, 'loss', step.i, 1.0 / (1 + step.i * 0.00001 * run.id) + 0.02 * ((step.i * 7919 + run.id * 104729) % 1000) / 1000.0,
       step.i * 0.01
FROM run, step ORDER BY run.id, step.i;
INSERT INTO run_metric_summaries
SELECT simulation_id, key, count(*), min(step), max(step), min(value), max(value),
       (SELECT value FROM run_metric_points p WHERE p.simulation_id = q.simulation_id AND p.key = q.key ORDER BY step DESC LIMIT 1)
FROM run_metric_points q GROUP BY simulation_id, key;
COMMIT;
