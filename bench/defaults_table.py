"""The user guide's table of how the package defaults were chosen, from an accuracy report.

Usage: python bench/defaults_table.py REPORT.json [--output FILE] [--baseline NAME]
                                      [--configs NAME ...]

REPORT.json is what ``bench/bench_accuracy.py --json`` writes for the ardentree
configurations compared (every library run, so that ranks and ratios are against all five
others). For every budget and configuration the table gives, on the "choose" half of the
tables (where the defaults were chosen), on the "report" half (where they were not) and on
all: the geometric mean over tables of ardentree's metric over the best other library's,
ardentree's mean rank among the six libraries, and the summed fit time over the baseline
configuration's (``--baseline``, default "default": the package as it was before).
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_OUTPUT = HERE.parent / "docs" / "user_guide" / "defaults_table.rst"
GROUPS = ("choose", "report", "all")


def rows_of(report: dict, budget: str, configs: list[str], baseline: str) -> list[list[str]]:
    by_config = report["report"][budget]
    base = by_config[baseline]["halves"]["all"]["fit_s"][f"ardentree:{baseline}"]
    rows = []
    for name in configs:
        halves = by_config[name]["halves"]
        cells = [f"``{name}``"]
        for group in GROUPS:
            h = halves[group]
            cells.append(f"{h['ratio_to_best_other']:.3f}")
            cells.append(f"{h['mean_rank'][f'ardentree:{name}']:.2f}")
        cells.append(f"{halves['all']['fit_s'][f'ardentree:{name}'] / base:.2f}")
        rows.append(cells)
    return rows


def table_rst(report: dict, configs: list[str], baseline: str) -> str:
    settings = report["settings"]
    params = settings["configs"]
    lines = [
        ".. This file is written by bench/defaults_table.py; do not edit it by hand.",
        "",
        "Configurations (each laid over the budget's settings):",
        "",
    ]
    for name in configs:
        text = ", ".join(f"``{k}={v!r}``" for k, v in params[name].items()) or "none"
        lines.append(f"- ``{name}``: {text}")
    lines.append("")
    seeds = ", ".join(map(str, settings["seeds"]))
    for budget in settings["budgets"]:
        if budget not in report["report"]:
            continue
        first = report["report"][budget][baseline]["halves"]
        counts = ", ".join(f"{g} {first[g]['n_tables']}" for g in GROUPS)
        lines += [
            f".. list-table:: Budget {budget}: ratio to the best other library (geometric "
            f"mean, lower is better), mean rank of six, fit time over ``{baseline}``; "
            f"{settings['folds']}-fold cross-validation, seeds {seeds}; tables: {counts}",
            "   :header-rows: 1",
            "",
            "   * - configuration",
        ]
        for group in GROUPS:
            lines += [f"     - {group}: ratio", f"     - {group}: rank"]
        lines.append("     - fit time")
        for row in rows_of(report, budget, configs, baseline):
            lines.append(f"   * - {row[0]}")
            lines += [f"     - {cell}" for cell in row[1:]]
        lines.append("")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report", type=Path)
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--baseline", default="default")
    parser.add_argument("--configs", nargs="+")
    args = parser.parse_args(argv)
    report = json.loads(args.report.read_text())
    configs = args.configs or list(report["settings"]["configs"])
    args.output.write_text(table_rst(report, configs, args.baseline))
    print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
