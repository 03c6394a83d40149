"""``python -m ardentree``: the command line."""

from ardentree.cli import main

raise SystemExit(main())
