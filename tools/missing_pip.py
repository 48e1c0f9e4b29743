"""Print the pip distributions among the arguments that are not installed."""
import sys
from importlib import metadata

missing = []
for name in sys.argv[1:]:
    try:
        metadata.version(name)
    except metadata.PackageNotFoundError:
        missing.append(name)
print(" ".join(missing))
