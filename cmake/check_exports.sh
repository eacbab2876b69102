#!/usr/bin/env bash
# check_exports.sh LIB: the shared library exports its API and nothing of its
# internals. Fails on any symbol of the generated scanner or parser, and on any
# symbol outside the library's namespace other than the weak template
# instantiations and typeinfo that C++'s one-definition rule shares across
# shared objects.
set -u
lib=${1:?path of libtavrel.so}
syms=$(nm -D --defined-only "$lib") || { echo "** cannot read $lib"; exit 2; }
status=0

gen=$(grep -E ' (yy|tvr_skiv_|_Z[^ ]*tvr_skiv_)' <<<"$syms")
if [ -n "$gen" ]; then
  echo "** scanner or parser symbols exported:"; c++filt <<<"$gen"; status=1
fi

# Demangled, strong (not weak, not unique) symbols outside tvr::.
outside=$(grep -vE '^[0-9a-f]* [WVu] ' <<<"$syms" | awk '{print $3}' | c++filt |
  grep -vE '^((typeinfo|typeinfo name|vtable|VTT|guard variable|construction vtable) for |non-virtual thunk to |virtual thunk to )?(tvr::)' |
  grep -vE '^(_init|_fini)$')
if [ -n "$outside" ]; then
  echo "** symbols outside the library's namespace:"; echo "$outside"; status=1
fi

[ $status -eq 0 ] && echo "exports ok: $(wc -l <<<"$syms") symbols"
exit $status
