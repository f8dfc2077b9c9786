#!/usr/bin/env bash
# A launch from within a launched job belongs to that job's allocation: with sharing off it
# does not wait for the core its own ancestor holds, in quota mode it takes no second quota,
# and a build run under the launcher with the launcher as its compiler launcher (as CI runners
# do) builds as fast as the CPUs it was given allow.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 2)
v1_make_vantrelset "$cpus"

for sharing in false true; do
  case_begin "sharing $sharing: a launcher within a launched shell"
  write_config "Vantrel_ShareCore=$sharing" "Vantrel_ProcessExecutionTimeoutInSeconds=20"
  start=$SECONDS
  run_vantrel sh -c "\"$VANTREL\" sh -c 'echo inner; grep Cpus_allowed_list /proc/self/status'"
  assert_status 0
  assert_eq inner "$(head -n 1 <<<"$RUN_STDOUT")" "the inner command's output"
  [ $((SECONDS - start)) -lt 10 ] || fail "the nested launch took $((SECONDS - start)) s"
  outer=$(the_child 2>/dev/null || true)
  inner_cpus=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' <<<"$RUN_STDOUT")
  core=$(records | awk -F '\t' '$3 ~ /Selected core: / { sub(/.*Selected core: /, "", $3); print $3; exit }')
  assert_eq "$core" "$inner_cpus" "the inner command's CPUs (its outer command's core)"
  assert_match "Within the job of cgroup: vantrelset" "$(record_texts)" "the inner launch's record"
done

case_begin "quota mode: a launcher within a launched shell takes no second quota"
# One holder at a time: a second quota would wait for the first until its time-out.
write_config "Vantrel_ManagedProcessCpuQuotaPercentage=200" "Vantrel_ProcessExecutionTimeoutInSeconds=20"
start=$SECONDS
run_vantrel sh -c "\"$VANTREL\" sh -c 'echo inner'"
assert_status 0
assert_eq inner "$RUN_STDOUT" "the inner command's output"
[ $((SECONDS - start)) -lt 10 ] || fail "the nested launch took $((SECONDS - start)) s"

case_begin "a build under the launcher with the launcher as its compiler launcher"
command -v cmake >/dev/null && command -v c++ >/dev/null || e2e_skip "no cmake or c++"
write_config "Vantrel_ShareCore=false" "Vantrel_ProcessExecutionTimeoutInSeconds=120"
mkdir -p "$E2E_WORK/project"
cat >"$E2E_WORK/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(nested CXX)
add_executable(nested a.cpp b.cpp c.cpp d.cpp)
CMAKE
for name in a b c; do echo "int $name() { return 1; }" >"$E2E_WORK/project/$name.cpp"; done
echo "int a(); int b(); int c(); int main() { return a() + b() + c() - 3; }" >"$E2E_WORK/project/d.cpp"
cmake -S "$E2E_WORK/project" -B "$E2E_WORK/project/build" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$VANTREL" >/dev/null
start=$SECONDS
run_vantrel cmake --build "$E2E_WORK/project/build" -j4
assert_status 0 "the build"
[ $((SECONDS - start)) -lt 60 ] || fail "the build took $((SECONDS - start)) s"
"$E2E_WORK/project/build/nested" || fail "the built program does not run"
assert_match "Executing: .*c\+\+.*Within the job of cgroup: vantrelset" "$(record_texts)" \
  "the compilers' launches"
