#!/usr/bin/env bash
# Three rules of the tree's shape:
#  1. only base/platform/ includes operating-system headers;
#  2. a module includes headers of itself or of modules before it
#     (base < access < store < core < skiv < plax < tools), never after;
#  3. a public header (tvr/) includes only public headers and the system's;
#  4. the store's own headers (store/<layer>/) are included only by the store:
#     later modules use its public headers (tvr/store/), as hosts do.
set -u
root=${1:?source dir}
cd "$root" || exit 2
status=0

os='#include <(sys/|unistd\.h|fcntl\.h|pthread\.h|dlfcn\.h|sched\.h|linux/|poll\.h|netinet/|arpa/|termios\.h)'
hits=$(grep -rnE "$os" --include=*.cpp --include=*.h --include=*.l --include=*.y \
        base access store core skiv plax tools tvr 2>/dev/null | grep -v '^base/platform/')
if [ -n "$hits" ]; then
  echo "OS headers outside base/platform/:"; echo "$hits"; status=1
fi

hits=$(grep -rnE '#include "' tvr 2>/dev/null | grep -vE '#include "tvr/')
if [ -n "$hits" ]; then
  echo "public headers including private ones:"; echo "$hits"; status=1
fi

hits=$(grep -rnE '#include "store/' --include=*.cpp --include=*.h core skiv plax tools 2>/dev/null)
if [ -n "$hits" ]; then
  echo "store internals included outside the store:"; echo "$hits"; status=1
fi

order=(base access store core skiv plax tools)
rank() { local i; for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && echo "$i" && return; done; echo -1; }
for mod in "${order[@]}"; do
  r=$(rank "$mod")
  while IFS= read -r line; do
    inc=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")
    [ "$inc" = "tvr" ] && continue
    ir=$(rank "$inc")
    if [ "$ir" -gt "$r" ]; then echo "upward include: $line"; status=1; fi
  done < <(grep -rnE '#include "[a-z]+/' --include=*.cpp --include=*.h "$mod" 2>/dev/null)
done
[ $status -eq 0 ] && echo "layout ok"
exit $status
