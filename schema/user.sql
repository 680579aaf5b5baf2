-- User database (INI section db_user): both programs open a pool for it and
-- run no statement on it. It holds no table of this system.
SELECT 1;
