-- Gives cr_overview its unique key on (dt, company_id), as schema/report.sql
-- now creates it (the key replaces the plain index idx_dt_company):
--   mariadb morla_report < schema/migrate-overview-key.sql
-- Safe to run again. When the table already holds two rows for one company
-- and hour, nothing is changed: the script lists every such pair (dt,
-- company_id, rows) and fails (exit status 1) with an error naming them.
-- Recompute those hours (they are doubled or worse) and run it again.
DELIMITER //
BEGIN NOT ATOMIC
  DECLARE duplicates INT;
  DECLARE named TEXT;
  SELECT COUNT(*), GROUP_CONCAT(CONCAT(dt, ' ', company_id, ' (', n, ' rows)')
                                ORDER BY dt, company_id SEPARATOR '; ')
    INTO duplicates, named
    FROM (SELECT dt, company_id, COUNT(*) AS n FROM cr_overview
          GROUP BY dt, company_id HAVING COUNT(*) > 1) AS d;
  IF duplicates > 0 THEN
    SELECT dt, company_id, COUNT(*) AS `rows` FROM cr_overview
      GROUP BY dt, company_id HAVING COUNT(*) > 1 ORDER BY dt, company_id;
    IF CHAR_LENGTH(named) > 300 THEN  -- the error text holds 512 at most
      SET named = CONCAT(LEFT(named, 300), ' ... (all listed above)');
    END IF;
    SET named = CONCAT('cr_overview holds ', duplicates,
                       ' (dt, company_id) pairs with more than one row: ', named);
    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = named;
  END IF;
END//
DELIMITER ;
ALTER TABLE cr_overview
  ADD UNIQUE KEY IF NOT EXISTS uk_dt_company (dt, company_id),
  DROP KEY IF EXISTS idx_dt_company;
