#!/usr/bin/env bash
# The shipped alert rules load in Prometheus and fire on the series they are meant for
# (and not on a burst or a healthy relay): promtool's own rule checker and rule tests.
#
#   alert_rules_test.sh PROJECT_DIR
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
promtool check rules "$root/packaging/prometheus/alerts.yml"
cd "$root/tests/ops/prometheus"
promtool test rules alerts_test.yml
