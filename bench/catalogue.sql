-- A catalogue of @count simulations with 10 resource rows each, for the API
-- benchmark. Same tables and columns as the server creates; it finds them
-- present at start and leaves them alone.
-- usage: sqlite3 FILE ".parameter set @count N" ".read bench/catalogue.sql"
CREATE TABLE IF NOT EXISTS simulations (
		"id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
		"name" TEXT UNIQUE,
		"config" TEXT,
		"created_at" DATETIME DEFAULT CURRENT_TIMESTAMP
	, search_time REAL, total_time REAL);
CREATE TABLE IF NOT EXISTS resources (
		"id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
		"simulation_id" INTEGER,
		"filename" TEXT,
		FOREIGN KEY(simulation_id) REFERENCES simulations(id)
	);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < @count)
INSERT INTO simulations(name, config, search_time, total_time)
SELECT 'simulation_' || i,
       '{"search":{"spiral":{"step":1.5,"turns":12}},"robot":{"speed":1.5,"sensor_range":3},'
       || '"world":{"width":200,"height":200,"targets":25},"run":"fill-' || i || '"}',
       i * 0.25, i * 0.5
FROM n;
WITH RECURSIVE f(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM f WHERE j < 9)
INSERT INTO resources(simulation_id, filename)
SELECT s.id, 'result_' || f.j || '.csv' FROM simulations AS s, f ORDER BY s.id, f.j;
COMMIT;
