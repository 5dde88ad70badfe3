#!/bin/sh
# Stand-in for the cn vendor's fota.sh: SOURCE TARGET PATCH, run in its own
# folder; the patch itself is made by the companion program beside it.
exec "$(dirname "$0")/vendor_diff" "$1" "$2" "$3"
