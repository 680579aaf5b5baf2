-- Clusters the hourly report tables on their natural key, as schema/report.sql
-- now creates them: the primary key becomes (subject, dt) in place of the
-- auto-increment id, which keeps an index of its own; projects get their
-- (project_id, dt) index.
--   mariadb morla_report < schema/migrate-natural-key.sql
-- Run schema/migrate-overview-key.sql first on a database made before it.
-- Safe to run again: a table already converted is left as it is. Each
-- conversion copies its table; stop the job's timer for the run. No two
-- stored rows can clash: each new primary key was a unique key before.
DELIMITER //
BEGIN NOT ATOMIC
  IF (SELECT GROUP_CONCAT(column_name ORDER BY seq_in_index) FROM information_schema.statistics
      WHERE table_schema = DATABASE() AND table_name = 'cr_data_by_root_user_hour'
        AND index_name = 'PRIMARY') = 'id' THEN
    ALTER TABLE cr_data_by_root_user_hour
      DROP PRIMARY KEY,
      ADD PRIMARY KEY (user_id, dt),
      ADD KEY idx_id (id),
      DROP KEY uk_user_dt;
  END IF;
  IF (SELECT GROUP_CONCAT(column_name ORDER BY seq_in_index) FROM information_schema.statistics
      WHERE table_schema = DATABASE() AND table_name = 'cr_data_by_project_user_hour'
        AND index_name = 'PRIMARY') = 'id' THEN
    ALTER TABLE cr_data_by_project_user_hour
      DROP PRIMARY KEY,
      ADD PRIMARY KEY (project_id, user_id, dt),
      ADD KEY idx_id (id),
      ADD KEY idx_project_dt (project_id, dt),
      DROP KEY uk_project_user_dt;
  END IF;
  IF (SELECT GROUP_CONCAT(column_name ORDER BY seq_in_index) FROM information_schema.statistics
      WHERE table_schema = DATABASE() AND table_name = 'cr_overview'
        AND index_name = 'PRIMARY') = 'id' THEN
    ALTER TABLE cr_overview
      DROP PRIMARY KEY,
      ADD PRIMARY KEY (company_id, dt),
      ADD KEY idx_id (id),
      DROP KEY idx_company_dt;
  END IF;
END//
DELIMITER ;
