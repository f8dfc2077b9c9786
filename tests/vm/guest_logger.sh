#!/bin/sh
# "logger" in the test machine: lib.sh sends its markers with util-linux's
# "logger -d -u /dev/log -t TAG TEXT"; busybox's logger knows neither -d nor -u and always sends
# to /dev/log.
tag=""
while [ "$#" -gt 0 ]; do
  case $1 in
    -d) shift ;;
    -u) shift 2 ;;
    -t) tag=$2; shift 2 ;;
    *) break ;;
  esac
done
exec busybox logger ${tag:+-t "$tag"} "$@"
