#!/usr/bin/env bash
# Makes a ready workspace folder for a first look at Quorvel, unless it exists already: three
# replicas of a small sample database (one source with two targets, a second source with one)
# and a Quorvel.ini that names them, with a one-minute interval.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
tool="$root/build/quorvel-replica"
# A workspace made before the replica tool existed gets its replicas now.
if [ -f "$folder/Quorvel.ini" ] && { [ ! -x "$tool" ] || [ -f "$folder/Sales.MDB" ]; }; then
  exit 0
fi
mkdir -p "$folder"

if [ -x "$tool" ]; then
  rm -f "$folder"/*.MDB
  sqlite3 "$folder/Sales.MDB" <<'SQL'
CREATE TABLE customers (id TEXT PRIMARY KEY, name TEXT NOT NULL, city TEXT);
CREATE TABLE orders (id TEXT PRIMARY KEY, customer TEXT, amount REAL, placed TEXT);
INSERT INTO customers VALUES ('c-001', '山田商店', '東京'), ('c-002', '佐藤工業', '大阪');
INSERT INTO orders VALUES ('o-1001', 'c-001', 12800.0, '2026-12-01'),
                          ('o-1002', 'c-002', 5400.0, '2026-12-02');
SQL
  "$tool" init "$folder/Sales.MDB" >/dev/null
  "$tool" clone "$folder/Sales.MDB" "$folder/SalesBranch1.MDB" >/dev/null
  "$tool" clone "$folder/Sales.MDB" "$folder/SalesBranch2.MDB" >/dev/null
  sqlite3 "$folder/Stock.MDB" <<'SQL'
CREATE TABLE items (code TEXT PRIMARY KEY, name TEXT NOT NULL, quantity INTEGER);
INSERT INTO items VALUES ('A-01', 'ボルト', 1200), ('A-02', 'ナット', 800);
SQL
  "$tool" init "$folder/Stock.MDB" >/dev/null
  "$tool" clone "$folder/Stock.MDB" "$folder/StockBackup.MDB" >/dev/null
fi

printf '%s\r\n' \
  'IntervalTime=1' \
  'StartUpTime=0' \
  "SourceFile=$folder/Sales.MDB" \
  "TargetFile=$folder/SalesBranch1.MDB" \
  "TargetFile=$folder/SalesBranch2.MDB" \
  "SourceFile=$folder/Stock.MDB" \
  "TargetFile=$folder/StockBackup.MDB" > "$folder/Quorvel.ini.new"
mv "$folder/Quorvel.ini.new" "$folder/Quorvel.ini"
echo "Workspace ready: $folder"
