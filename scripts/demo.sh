#!/usr/bin/env bash
# Shows corvane at work on a throwaway local MariaDB server: installs the
# dependencies, builds, starts a server with a small sample database "shop",
# exports it, shows the backup tree, exports again to show that unchanged
# files keep their times, and loads the tree back into the server.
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
sql() { mariadb --no-defaults -S "$sock" -uroot "$@"; }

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

backup=$work/backup
echo
echo "\$ corvane export --socket $sock -d shop -o $backup --verbose"
"$corvane" export --socket "$sock" -d shop -o "$backup" --verbose
echo
echo "The backup tree:"
(cd "$backup" && find . -type f | sort | xargs ls -l --time-style=+%T.%N)
echo
echo "The start of shop/customers.sql:"
head -n 20 "$backup/shop/customers.sql"
echo "..."
tail -n 3 "$backup/shop/customers.sql"

echo
echo "Exporting again with one changed row: only orders.sql gets a new time."
sleep 1
sql -e "UPDATE shop.orders SET note = 'changed' WHERE id = 1"
"$corvane" export --socket "$sock" -d shop -o "$backup" --quiet
(cd "$backup" && find . -type f | sort | xargs ls -l --time-style=+%T.%N)

echo
echo "Loading the tree back: dropping 'shop' and restoring it with the mariadb client..."
before=$(sql -N -e "CHECKSUM TABLE shop.customers, shop.orders" | md5sum)
sql -e "DROP DATABASE shop"
sql < "$backup/shop/_schema.sql"
for f in "$backup"/shop/*.sql; do
  case "$(basename "$f")" in _*) continue ;; esac
  sql shop < "$f" >/dev/null
done
for f in _views.sql _routines.sql _triggers.sql; do
  [ -f "$backup/shop/$f" ] && sql shop < "$backup/shop/$f"
done
after=$(sql -N -e "CHECKSUM TABLE shop.customers, shop.orders" | md5sum)
sql -t shop -e "SELECT * FROM order_totals; SELECT NEXTVAL(invoice_numbers) AS next_invoice;"
if [ "$before" = "$after" ]; then
  echo "Restored: every row of shop is back, identical to the exported data."
else
  echo "Restore mismatch!" >&2
  exit 1
fi
