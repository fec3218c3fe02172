#!/usr/bin/env bash
# Shows corvane at work on throwaway local MariaDB servers: installs the
# dependencies, builds, starts a server with a small sample database "shop",
# exports it, shows the backup tree, exports again to show that unchanged
# files keep their times, restores the tree into a second server with
# `corvane import --partial`, and after a one-row change brings that server up
# to date by loading only the changed table.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
echo "Building corvane..."
bash scripts/build.sh build >/dev/null
corvane=$PWD/build/corvane

source scripts/throwaway-server.sh
echo "Starting a throwaway MariaDB server..."
start_throwaway_server corvane-demo
echo "Server running in $work"
primary=$sock
backup=$work/backup
sql() { mariadb --no-defaults -S "$primary" -uroot "$@"; }

echo "Creating the sample database 'shop'..."
sql <<'SQL'
CREATE DATABASE shop CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
USE shop;
CREATE TABLE customers (
  id INT PRIMARY KEY AUTO_INCREMENT,
  name VARCHAR(100) NOT NULL,
  email VARCHAR(200),
  created TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE orders (
  id INT PRIMARY KEY AUTO_INCREMENT,
  customer_id INT NOT NULL,
  total DECIMAL(10,2) NOT NULL,
  note TEXT,
  FOREIGN KEY (customer_id) REFERENCES customers(id)
);
CREATE SEQUENCE invoice_numbers START WITH 1000;
INSERT INTO customers (name, email) VALUES
  ('Ada Lovelace', 'ada@example.org'), ('Grace O''Hopper', NULL), ('Zoë Ünal', 'zoe@example.org');
INSERT INTO orders (customer_id, total, note)
  SELECT 1 + seq % 3, seq * 1.25, IF(seq % 7 = 0, 'gift;\nwrap it', NULL) FROM seq_1_to_1200;
CREATE VIEW order_totals AS
  SELECT c.name, SUM(o.total) AS total FROM customers c JOIN orders o ON o.customer_id = c.id
  GROUP BY c.name;
DELIMITER $$
CREATE PROCEDURE big_orders(IN minimum DECIMAL(10,2))
BEGIN
  SELECT id, total FROM orders WHERE total >= minimum ORDER BY total DESC;
END$$
CREATE TRIGGER orders_positive BEFORE INSERT ON orders FOR EACH ROW
BEGIN
  IF NEW.total < 0 THEN SET NEW.total = 0; END IF;
END$$
DELIMITER ;
SQL

echo
echo "\$ corvane export --socket $primary -d shop -o $backup --verbose"
"$corvane" export --socket "$primary" -d shop -o "$backup" --verbose
echo
echo "The backup tree:"
(cd "$backup" && find . -type f | sort | xargs ls -l --time-style=+%T.%N)
echo
echo "The start of shop/customers.sql:"
head -n 20 "$backup/shop/customers.sql"
echo "..."
tail -n 3 "$backup/shop/customers.sql"

echo
echo "Exporting again with one changed row: only orders.sql gets a new time (and _manifest.sql, which lists its new digest)."
sleep 1
sql -e "UPDATE shop.orders SET note = 'changed' WHERE id = 1"
"$corvane" export --socket "$primary" -d shop -o "$backup" --quiet
(cd "$backup" && find . -type f | sort | xargs ls -l --time-style=+%T.%N)

echo
echo "Starting a second server to restore into..."
start_throwaway_server corvane-demo-restore
restore=$sock
sql_restore() { mariadb --no-defaults -S "$restore" -uroot "$@"; }

# The checksums of shop's tables on a server (first argument: its socket).
checksums() {
  mariadb --no-defaults -S "$1" -uroot -N \
    -e "CHECKSUM TABLE shop.customers, shop.orders, shop.invoice_numbers" | md5sum
}
compare() {
  if [ "$(checksums "$primary")" = "$(checksums "$restore")" ]; then
    echo "Same data: every table of shop on the second server has the checksum of the original."
  else
    echo "Restore mismatch!" >&2
    exit 1
  fi
}

echo
echo "Restoring the tree there. --partial loads only what changed since the last partial"
echo "import; there is none yet, so everything is loaded:"
echo "\$ corvane import --socket $restore -i $backup --partial --verbose"
"$corvane" import --socket "$restore" -i "$backup" --partial --verbose
compare
sql_restore -t shop -e "SELECT * FROM order_totals"
echo "The marker of that import (its start time) and the digests of the files it loaded:"
echo "\$ cat $backup/.last_import"
cat "$backup/.last_import"
echo "\$ head -n 3 $backup/.last_import.digests"
head -n 3 "$backup/.last_import.digests"

echo
echo "One more row changes on the first server; export, then import with --partial again:"
sql -e "UPDATE shop.orders SET total = 99.99 WHERE id = 2"
"$corvane" export --socket "$primary" -d shop -o "$backup" --quiet
echo "\$ corvane import --socket $restore -i $backup --partial --verbose"
"$corvane" import --socket "$restore" -i "$backup" --partial --verbose
echo "Only orders.sql was loaded, then the triggers again (loading a table drops its triggers)."
compare
sql_restore -e "INSERT INTO shop.orders (customer_id, total) VALUES (1, -5)"
echo "The trigger still works there: a negative total is stored as" \
  "$(sql_restore -N -e "SELECT total FROM shop.orders ORDER BY id DESC LIMIT 1")."
