"""What the native module offers (a real propagation lands with PauliPropagator)."""
import vantor._kiln_core as core

print("vantor._kiln_core available:", core.kiln_available())
print("classes and functions:")
for name in core.__all__:
    print("  ", name)
