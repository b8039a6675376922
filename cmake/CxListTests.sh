#!/bin/sh
# Lists the cases of a GoogleTest program into the CTest file that
# cx_add_gtest (cmake/CxTests.cmake) includes: run right after the program
# links, it writes what CMake's GoogleTestAddTests.cmake writes (each case
# an add_test named <prefix><Suite>.<Case> that runs the program with
# --gtest_filter=<Suite>.<Case>, its properties, and the list of the names
# in <list variable>), without starting CMake for it: the build lists some
# seventy programs, and CMake's start and its parsing took longer than the
# listing itself.
#   sh CxListTests.sh <ctest file> <list variable> <prefix> <working folder>
#                     <seconds> <property count> <property name value ...>
#                     [<command the program runs through ...>] -- <program>
set -eu
out=$1 list=$2 prefix=$3 workdir=$4 seconds=$5 count=$6
shift 6
props=""
i=0
while [ "$i" -lt "$count" ]; do
  props="$props$1
"
  shift
  i=$((i + 1))
done
runner=""
while [ "$1" != "--" ]; do
  runner="$runner$1
"
  shift
done
program=$2

# The program runs in the working folder the cases run in, through the
# same command, so that what it needs at start is there.
listing=$(cd "$workdir" && {
  if [ -n "$runner" ]; then
    printf '%s' "$runner" | {
      set --
      while IFS= read -r a; do set -- "$@" "$a"; done
      timeout "$seconds" "$@" "$program" --gtest_list_tests
    }
  else
    timeout "$seconds" "$program" --gtest_list_tests
  fi
}) || {
  status=$?
  echo "Error running test executable." >&2
  echo "  Path: '$program'" >&2
  echo "  Result: $status" >&2
  echo "  Output:" >&2
  printf '%s\n' "$listing" | sed 's/^/    /' >&2
  exit 1
}

printf '%s\n' "$listing" | awk -v prefix="$prefix" -v list="$list" -v workdir="$workdir" \
  -v program="$program" -v runner="$runner" -v props="$props" -v out="$out.new" '
# An argument as CMake reads it back: bracketed unless it holds only
# characters that need no quoting.
function q(a) { return a ~ /[^-.\/:a-zA-Z0-9_]/ ? "[==[" a "]==]" : a }
function qlist(text,   n, parts, i, s) {
  n = split(text, parts, "\n")
  s = ""
  for (i = 1; i <= n; ++i) if (parts[i] != "") s = s " " q(parts[i])
  return s
}
BEGIN {
  open_guard = "[=["; close_guard = "]=]"
  cmd = qlist(runner) " " q(program)
  fixed = " WORKING_DIRECTORY " q(workdir) " SKIP_REGULAR_EXPRESSION " q("\\[  SKIPPED \\]") qlist(props)
  names = ""
}
/gtest_main\.cc/ || /^$/ { next }
/^  / {
  test = $0
  sub(/^[ \t]+/, "", test); sub(/[ \t]+$/, "", test)
  if (test ~ /#/) { pretty = test; gsub(/\/[0-9]+[ #]+GetParam\(\) = /, "/", pretty) }
  else { pretty = test; sub(/ +#.*/, "", pretty) }
  sub(/^DISABLED_/, "", pretty)
  sub(/ +#.*/, "", test)
  name = prefix pretty_suite "." pretty (typed ? "<" type ">" : "")
  guarded = open_guard name close_guard
  print "add_test(" guarded " " cmd " " q("--gtest_filter=" suite "." test) " --gtest_also_run_disabled_tests)" > out
  if (suite ~ /^DISABLED_/ || test ~ /^DISABLED_/)
    print "set_tests_properties(" guarded "  PROPERTIES DISABLED TRUE)" > out
  print "set_tests_properties(" guarded "  PROPERTIES" fixed ")" > out
  if (name !~ /[][]/) names = names " " q(name)
  next
}
{
  line = $0
  suite = line; sub(/\.( *#.*)?$/, "", suite)
  typed = line ~ /#/
  if (typed) {
    pretty_suite = line; sub(/\/.*/, "", pretty_suite)
    type = line; sub(/.*\/[0-9]+[ .#]+TypeParam = /, "", type)
  } else {
    pretty_suite = suite
  }
  sub(/^DISABLED_/, "", pretty_suite)
}
END {
  print "set(  " list names ")" > out
}'
mv "$out.new" "$out"
