-- Creates (or resets) the two progress rows of the statistics job. Set
-- @first_hour to the first hour to compute, on the hour, UTC, e.g.
--   { echo "SET @first_hour='2021-03-01 10:00:00';"; cat schema/progress.sql; } | mariadb morla_report
-- The hourly job ("002") and the company overview ("003") then compute every
-- whole hour from there on, oldest first.
INSERT INTO cr_report_status (status_id, status_code, status_dt, status_dt_tmp, status_name, status_info)
VALUES ('002', 'OK', @first_hour, NULL, 'hourly report by user', ''),
       ('003', 'OK', @first_hour, NULL, 'hourly company overview', '')
ON DUPLICATE KEY UPDATE status_code = 'OK', status_dt = VALUES(status_dt), status_dt_tmp = NULL;
