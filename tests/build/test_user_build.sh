#!/usr/bin/env bash
# A machine with only a compiler and CMake: GoogleTest and Google Benchmark are hidden from the
# configure step, which must still succeed, say what it leaves out, and build a launcher that
# reports the project's version; asking for the tests there must fail instead.
set -euo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  -DCMAKE_CXX_COMPILER="$CXX")

"$CMAKE" -S "$SOURCE_DIR" -B "$WORK_DIR/plain" "${hidden[@]}" >"$WORK_DIR/configure.log" 2>&1 ||
  fail "configure without the test libraries failed: $(cat "$WORK_DIR/configure.log")"
for part in tests benchmarks; do
  grep -q "Vantrel: the $part are not built" "$WORK_DIR/configure.log" ||
    fail "the configure step does not say that the $part are skipped: $(cat "$WORK_DIR/configure.log")"
done

"$CMAKE" --build "$WORK_DIR/plain" -j4 --target vantrel >"$WORK_DIR/build.log" 2>&1 ||
  fail "the launcher does not build: $(tail -20 "$WORK_DIR/build.log")"
[ "$("$WORK_DIR/plain/vantrel" --version)" = "vantrel $PROJECT_VERSION" ] ||
  fail "vantrel --version says [$("$WORK_DIR/plain/vantrel" --version)], the project $PROJECT_VERSION"

if "$CMAKE" -S "$SOURCE_DIR" -B "$WORK_DIR/required" "${hidden[@]}" -DVANTREL_BUILD_TESTS=ON \
  >"$WORK_DIR/required.log" 2>&1; then
  fail "VANTREL_BUILD_TESTS=ON configured without GoogleTest"
fi
rm -rf "$WORK_DIR"
echo "PASS: test_user_build"
