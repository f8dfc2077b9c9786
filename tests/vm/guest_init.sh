#!/bin/busybox sh
# The first process of the test machine: mounts what the cases need, runs them and powers off.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
ln -s /proc/self/fd /dev/fd
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t cgroup2 cgroup2 /sys/fs/cgroup
# Kernel messages on the console would break into the lines the host reads.
echo 1 >/proc/sys/kernel/printk
export PATH=/vantrel/bin:/bin HOME=/root
export VANTREL=/vantrel/bin/vantrel SYSLOG_SINK=/vantrel/bin/syslog_sink
cd /
# The boot names its cases on the kernel's command line.
cases=$(sed -n 's/.*vantrel\.cases=\([^ ]*\).*/\1/p' /proc/cmdline)
bash "/vantrel/tests/vm/${cases:-guest_cases.sh}"
echo "guest cases ended with status $?"
poweroff -f
