"""``python -m ondra``: the same as the ``ondra`` command."""

import sys

from ondra._start import main

if __name__ == "__main__":
    sys.exit(main())
