#!/usr/bin/env bash
# The README's recipes, run as written with the launcher on the PATH as "vantrel": a compiler
# launcher for CMake and for make, xargs -P and GNU parallel running many short commands, a
# container that shares the host's /tmp and cgroup file system, and uninstalling what
# cmake --install laid down. Core mode on the test's own cgroup v1 subtree.
source "$(dirname "$0")/lib.sh"

# The build's own folders, read before the test's /tmp hides a build folder below /tmp.
CMAKE=${CMAKE:-cmake}
e2e_begin v1
cpus=$(pick_cpus 2)
v1_make_vantrelset "$cpus"
bin=$E2E_WORK/bin
mkdir -p "$bin"
ln -s "$VANTREL" "$bin/vantrel"
export PATH=$bin:$PATH

# placed_count <program>: how many commands of that name the launchers placed on a core.
placed_count() {
  records | awk -F '\t' -v p="$1" 'index($3, "Executing: " p ", PID: ") == 1 && $3 ~ /Selected core: [0-9]+$/' |
    wc -l
}

# A small C project: two sources and a header, built by CMake and by a plain Makefile.
project=$E2E_WORK/project
mkdir -p "$project"
cat >"$project/greet.h" <<'EOF'
const char *greeting(void);
EOF
cat >"$project/greet.c" <<'EOF'
#include "greet.h"
const char *greeting(void) { return "hello from a placed compiler"; }
EOF
cat >"$project/main.c" <<'EOF'
#include <stdio.h>
#include "greet.h"
int main(void) { puts(greeting()); return 0; }
EOF
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.13)
project(greet C)
add_executable(greet main.c greet.c)
EOF
printf 'greet: main.o greet.o\n\t$(CC) -o $@ main.o greet.o\n%%.o: %%.c greet.h\n\t$(CC) -c -o $@ $<\n' \
  >"$project/Makefile"

case_begin "CMake with the launcher as C compiler launcher"
command -v cc >/dev/null || e2e_skip "no C compiler (cc)"
clear_records
"$CMAKE" -S "$project" -B "$E2E_WORK/cmake-build" -DCMAKE_C_COMPILER_LAUNCHER=vantrel \
  -DCMAKE_CXX_COMPILER_LAUNCHER=vantrel >"$E2E_WORK/cmake.log" 2>&1 ||
  fail "cmake configure failed: $(cat "$E2E_WORK/cmake.log")"
"$CMAKE" --build "$E2E_WORK/cmake-build" -j 4 >>"$E2E_WORK/cmake.log" 2>&1 ||
  fail "the build failed: $(cat "$E2E_WORK/cmake.log")"
assert_eq "hello from a placed compiler" "$("$E2E_WORK/cmake-build/greet")" "the program built"
compiled=$(records | grep -cE 'Executing: [^,]*(cc|gcc)[^,]*, PID: [0-9]+\. Selected core: ' || true)
assert_eq 2 "$compiled" "compilations the launcher placed (one per source)"

case_begin "make CC='vantrel cc'"
clear_records
cp -r "$project" "$E2E_WORK/make-build"
make -C "$E2E_WORK/make-build" -j 4 CC='vantrel cc' >"$E2E_WORK/make.log" 2>&1 ||
  fail "make failed: $(cat "$E2E_WORK/make.log")"
assert_eq "hello from a placed compiler" "$("$E2E_WORK/make-build/greet")" "the program built"
assert_eq 3 "$(placed_count cc)" "cc runs the launcher placed (two compilations and the link)"

case_begin "xargs -P 8 running 40 short commands"
clear_records
out=$(seq 1 40 | xargs -P 8 -I '{}' vantrel sh -c 'echo "job {}"' 2>"$E2E_WORK/xargs.err") ||
  fail "xargs failed: $(cat "$E2E_WORK/xargs.err")"
assert_eq "$(seq 1 40 | sed 's/^/job /')" "$(sort -k2 -n <<<"$out")" "the jobs' output"
assert_eq 40 "$(placed_count sh)" "commands placed"

case_begin "GNU parallel running 40 short commands"
command -v parallel >/dev/null || e2e_skip "GNU parallel is not installed"
clear_records
out=$(parallel -j 8 vantrel sh -c "'echo job {}'" ::: $(seq 1 40) 2>"$E2E_WORK/parallel.err") ||
  fail "parallel failed: $(cat "$E2E_WORK/parallel.err")"
assert_eq "$(seq 1 40 | sed 's/^/job /')" "$(sort -k2 -n <<<"$out")" "the jobs' output"
assert_eq 40 "$(placed_count sh)" "commands placed"

case_begin "a container sharing the host's /tmp, cgroup file system and pids keeps apart from the host's commands"
# With sharing off, two commands of one name are related: the container's must take the other
# core. The container has its own mounts and host name but the host's pids, which the registry
# lines name (a pid namespace of its own is a known limit).
write_config "Vantrel_ShareCore=false"
spawn_vantrel sh -c "exec sleep 30; true"
host_launcher=$SPAWNED_PID
host_child=$(wait_for_child_of "$host_launcher")
host_core=$(selected_core_of "$host_child")
container_out=$(unshare --uts --mount sh -c \
  'hostname container; vantrel sh -c "exec sleep 1; true" & sleep 0.5; grep -h ":" /tmp/core_pids_*.lock; wait' \
  2>"$E2E_WORK/container.err") || fail "the container failed: $(cat "$E2E_WORK/container.err")"
container_record=$(record_texts | grep -E '^Executing: sh, PID: [0-9]+\. Selected core: [0-9]+$' |
  grep -v "PID: $host_child\." | tail -n 1)
[ -n "$container_record" ] || fail "the container's command was not placed: $container_out"
container_core=${container_record##*Selected core: }
[ "$container_core" != "$host_core" ] ||
  fail "the container's command took core $host_core, which the host's sleep holds: $container_out"
kill -TERM "$host_launcher"
wait_vantrel "$host_launcher"
write_config

case_begin "a step bound to CPUs of its own (as srun binds a Slurm step) is placed within them"
# Slurm's task binding sets the step's affinity; taskset does the same here.
IFS=, read -r _ step_cpu <<<"$cpus"
clear_records
for _ in 1 2 3; do
  out=$(taskset -c "$step_cpu" vantrel sh -c 'grep ^Cpus_allowed_list /proc/self/status') ||
    fail "the launch under taskset failed"
  assert_eq "$step_cpu" "$(awk '{ print $2 }' <<<"$out")" "the CPUs of the step's command"
done

case_begin "cmake --install, then the install manifest removes every file"
prefix=$E2E_WORK/prefix
"$CMAKE" --install "$VANTREL_BUILD_DIR" --prefix "$prefix" >"$E2E_WORK/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$E2E_WORK/install.log")"
manifest=$VANTREL_BUILD_DIR/install_manifest.txt
[ -s "$manifest" ] || fail "cmake --install wrote no $manifest"
[ -x "$prefix/bin/vantrel" ] || fail "nothing installed below $prefix"
xargs -d '\n' rm -f <"$manifest"
assert_eq "" "$(find "$prefix" ! -type d)" "files left below the prefix"
