-- Partitions the hourly report tables by month of dt, as schema/report.sql
-- now creates them, and adds cr_hourly_detail (where retention left the
-- hourly rows):
--   mariadb morla_report < schema/migrate-partitions.sql
-- Run schema/migrate-natural-key.sql first on a database made before it (a
-- partitioned table's every unique key must hold dt). Each table gets one
-- partition per month from its first row's to its last row's, then
-- p_future; the job makes the months ahead at its next run. Safe to run
-- again: a table already partitioned is left as it is. Each conversion copies
-- its table; stop the job's timer for the run.
DELIMITER //
BEGIN NOT ATOMIC
  FOR t IN (SELECT table_name AS name FROM information_schema.tables
            WHERE table_schema = DATABASE() AND table_name IN
              ('cr_data_by_root_user_hour', 'cr_data_by_project_user_hour', 'cr_overview')
              AND create_options NOT LIKE '%partitioned%')
  DO
    SET @first = NULL, @last = NULL;
    EXECUTE IMMEDIATE CONCAT('SELECT DATE(DATE_FORMAT(MIN(dt), ''%Y-%m-01'')), ',
                             'DATE(DATE_FORMAT(MAX(dt), ''%Y-%m-01'')) INTO @first, @last FROM ',
                             t.name);
    SET @months = '';
    IF @first IS NOT NULL THEN
      SET @months = (
        WITH RECURSIVE m(d) AS (
          SELECT @first UNION ALL SELECT d + INTERVAL 1 MONTH FROM m WHERE d < @last)
        SELECT GROUP_CONCAT(CONCAT('PARTITION p', DATE_FORMAT(d, '%Y%m'),
                                   ' VALUES LESS THAN (''',
                                   DATE_FORMAT(d + INTERVAL 1 MONTH, '%Y-%m-%d 00:00:00'),
                                   '''), ')
                            ORDER BY d SEPARATOR '')
        FROM m);
    END IF;
    EXECUTE IMMEDIATE CONCAT('ALTER TABLE ', t.name, ' PARTITION BY RANGE COLUMNS(dt) (', @months,
                             'PARTITION p_future VALUES LESS THAN (MAXVALUE))');
  END FOR;
END//
DELIMITER ;

CREATE TABLE IF NOT EXISTS cr_hourly_detail (
  status_id    VARCHAR(8) NOT NULL,
  gone_from    DATETIME   NOT NULL,
  detail_start DATETIME   NOT NULL,
  PRIMARY KEY (status_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
