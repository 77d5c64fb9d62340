#!/bin/sh
# Stands in for an installer test in a win32 build that makes no MSI: says
# why and exits 77, the skip code of the CTest entry.
echo "wixl was not found when this build was configured, so it makes no MSI: skipped" \
  "(install the Debian package wixl, e.g. scripts/install-deps.sh win32, and configure again)"
exit 77
