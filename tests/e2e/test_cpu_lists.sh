#!/usr/bin/env bash
# vantrelset's CPU list as the launcher's quota capacity and vantrel-status --check read it: as
# the kernel reads a list, each CPU once, commas and blanks between entries, digits only. The
# kernel writes cpuset.cpus in its own short form, so each list stands in a plain file bound
# over that control file, as a list written by another program would be read.
source "$(dirname "$0")/lib.sh"
e2e_begin v1
cpus=$(pick_cpus 4)
v1_make_vantrelset "$cpus"
IFS=, read -r c0 c1 c2 c3 <<<"$cpus"
list_file=$E2E_WORK/cpuset.cpus
: >"$list_file"
mount --bind "$list_file" "$CGROUP_CPUSET/vantrelset/cpuset.cpus" ||
  fail "cannot bind a file over vantrelset's cpuset.cpus"
candidate=$E2E_WORK/candidate.conf
printf 'Vantrel_CoreDistribution=sleep:%s,%s\n' "$c1" "$c3" >"$candidate"
hint_for() {
  printf '%s:1: hint: Vantrel_CoreDistribution: core %s for sleep is not a CPU of vantrelset (%s): a command placed there cannot be pinned to it and fails' \
    "$candidate" "$1" "$2"
}

# Per list: the CPUs the kernel reads in it, and what --check says of cores c1 and c3.
lists=("$c0,$c1,$c2,$c3" "$c0,$c1,$c2,$c3,$c2" " $c3" "$c1,,$c2" "+$c3" "${c3}abc")
declare -A count=() check=()
count["$c0,$c1,$c2,$c3"]=4
count["$c0,$c1,$c2,$c3,$c2"]=4
count[" $c3"]=1 check[" $c3"]=$(hint_for "$c1" "$c3")
count["$c1,,$c2"]=2 check["$c1,,$c2"]=$(hint_for "$c3" "$c1-$c2")
count["+$c3"]=refused
count["${c3}abc"]=refused

for list in "${lists[@]}"; do
  case_begin "the list \"$list\""
  printf '%s\n' "$list" >"$list_file"
  # Half a CPU more than the list holds: the capacity the launcher computes is in its refusal.
  clear_records
  if [ "${count[$list]}" = refused ]; then
    write_config "Vantrel_ManagedProcessCpuQuotaPercentage=50"
    run_vantrel true
    assert_status 1
    assert_stderr "vantrel: Unable to read CPU list for cgroup 'vantrelset'. Reason: Invalid CPU list entry: $list"
  else
    quota=$((count[$list] * 100 + 50))
    write_config "Vantrel_ManagedProcessCpuQuotaPercentage=$quota"
    run_vantrel true
    assert_status 1
    assert_stderr "vantrel: Vantrel_ManagedProcessCpuQuotaPercentage ($quota) exceeds available capacity for cgroup 'vantrelset' ($((count[$list] * 100)))." \
      "vantrel: hint: lower Vantrel_ManagedProcessCpuQuotaPercentage, or give vantrelset more CPUs (vantrel-setup --cpus)"
  fi
  run_status --check "$candidate"
  assert_status 0
  expected=${check[$list]:-}
  expected+="${expected:+$'\n'}$candidate: the launcher would start with this file (0 records, $([ -n "${check[$list]:-}" ] && echo "1 hint" || echo "0 hints"))"
  assert_eq "$expected" "$RUN_STDOUT" "--check"
done
umount "$CGROUP_CPUSET/vantrelset/cpuset.cpus"
