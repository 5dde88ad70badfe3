#!/usr/bin/env bash
# Installs what is missing, builds diffzop and makes a patch from the example
# image pair, then shows what the run left: the patch and the three log files.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target diffzop tailpad

if [ ! -f examples/src.bin ] || [ ! -f examples/dst.bin ]; then
  echo "examples/src.bin and examples/dst.bin are not there yet: nothing to run."
  exit 0
fi

# The demo keeps its logs apart from the real ones in your home folder.
demo="$here/out/demo"
rm -rf "$demo"
mkdir -p "$demo/home"
cp examples/src.bin examples/dst.bin "$demo/"
cd "$demo"
echo "== diffzop src.bin dst.bin patch.bin 0   (in $demo)"
status=0
HOME="$demo/home" "$here/build/diffzop" src.bin dst.bin patch.bin 0 || status=$?
echo
echo "== exit status: $status"
if [ -f patch.bin ]; then
  echo "== patch.bin: $(stat -c %s patch.bin) bytes (target: $(stat -c %s dst.bin) bytes)"
fi
for f in info warn error; do
  echo "== $demo/home/logs/$f.log"
  cat "home/logs/$f.log" 2>/dev/null || true
done
