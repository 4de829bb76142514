"""Command-line entry point: ``python -m ondra demo``."""

import sys

from ondra.demo import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
