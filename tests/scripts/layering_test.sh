#!/usr/bin/env bash
# The source folders form layers: a module may include only itself and the modules it
# links, directly or through them, as declared by brimwick_module() in CMakeLists.txt.
# A new #include that reaches sideways or upwards, or a link that closes a cycle,
# fails here instead of surfacing later as a tangle nobody dares to cut.
#
#   layering_test.sh [PROJECT_DIR]
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$root"

declare -A direct    # module -> its brimwick_ modules, space separated
declare -a order=()
while read -r name deps; do
  order+=("$name")
  direct[$name]=$(tr ' ' '\n' <<<"$deps" | sed -n 's/^brimwick_//p' | tr '\n' ' ')
done < <(sed -n 's/^brimwick_module(\([^)]*\))$/\1/p' CMakeLists.txt)
# src/app is built outside brimwick_module (its main.cpp is the executable).
order+=(app)
direct[app]=$(sed -n 's/^target_link_libraries(brimwick_app PUBLIC \(.*\))$/\1/p' CMakeLists.txt |
  tr ' ' '\n' | sed -n 's/^brimwick_//p' | tr '\n' ' ')

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# Every module must link only modules declared before it: that is what rules out cycles.
declare -A seen=()
for m in "${order[@]}"; do
  for d in ${direct[$m]}; do
    [[ -n ${seen[$d]:-} ]] || fail "module $m links $d, which is not declared before it"
  done
  seen[$m]=1
done

# reachable MODULE: itself and everything it links, transitively.
declare -A reach=()
for m in "${order[@]}"; do
  set_=" $m "
  for d in ${direct[$m]}; do
    for r in ${reach[$d]:-$d}; do [[ $set_ == *" $r "* ]] || set_+="$r "; done
  done
  reach[$m]=$set_
done

for dir in src/*/; do
  m=$(basename "$dir")
  [[ -n ${reach[$m]:-} ]] || { fail "src/$m is not a declared module"; continue; }
  while IFS=: read -r file line text; do
    [[ $text =~ ^\#include\ \"([a-z_]+)/ ]] || continue
    target=${BASH_REMATCH[1]}
    [[ ${reach[$m]} == *" $target "* ]] || fail "$file:$line: $m includes $target, which it does not link"
  done < <(grep -Hn '^#include "' "$dir"*.hpp "$dir"*.cpp 2>/dev/null || true)
done

echo "modules, lowest first: ${order[*]}"
[[ $failures -eq 0 ]] || { echo "$failures layering violation(s)" >&2; exit 1; }
echo "layering: every include points down"
