# vantor: developer commands.  `make test` is what CI runs.
PYTHON ?= python3
BUILD_DIR ?= build
SANITIZE_DIR ?= $(BUILD_DIR)-asan
TSAN_DIR ?= $(BUILD_DIR)-tsan
APT_PACKAGES := libeigen3-dev zlib1g-dev libgtest-dev
PIP_PACKAGES := numpy tqdm pytest scikit-build-core cmake ninja qiskit

.PHONY: deps build test test-sanitize test-tsan demo bench bench-peers clean

# Installs only what is missing, so repeated calls cost nothing.
deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "apt-get install:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@missing=$$($(PYTHON) tools/missing_pip.py $(PIP_PACKAGES)); \
	if [ -n "$$missing" ]; then \
	  echo "pip install: $$missing"; \
	  $(PYTHON) -m pip install -q --disable-pip-version-check $$missing; \
	fi

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$$(command -v $(PYTHON)) > $(BUILD_DIR).configure.log 2>&1 || (cat $(BUILD_DIR).configure.log; exit 1)
	@cmake --build $(BUILD_DIR)

test: build test-sanitize test-tsan
	ctest --test-dir $(BUILD_DIR) --output-on-failure
	$(PYTHON) -m pytest -q

# The C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# in a tree of their own; the first finding fails the run.  Their run-time
# libraries (libasan8, libubsan1) come with g++ itself, so `deps` needs no more.
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_SANITIZE=ON > $(SANITIZE_DIR).configure.log 2>&1 || (cat $(SANITIZE_DIR).configure.log; exit 1)
	@cmake --build $(SANITIZE_DIR) --target vantor_tests
	UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SANITIZE_DIR) --output-on-failure

# The pool's and the node store's C++ tests under ThreadSanitizer, in a third
# tree (libtsan2 comes with g++ too); the first finding fails the run.
test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_TSAN=ON > $(TSAN_DIR).configure.log 2>&1 || (cat $(TSAN_DIR).configure.log; exit 1)
	@cmake --build $(TSAN_DIR) --target vantor_tests
	ctest --test-dir $(TSAN_DIR) --output-on-failure

demo: build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) examples/quickstart.py
	PYTHONPATH=$(CURDIR)/python $(PYTHON) examples/fermion_chain.py
	PYTHONPATH=$(CURDIR)/python $(PYTHON) examples/qaoa_scan.py

bench: build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/run.py

# The peer libraries live in their own virtual environment, created on first
# use; without them (no network, no venv module) the benchmark runs alone.
PEERS_VENV := $(BUILD_DIR)/peers-venv
PEER_PACKAGES := paulistrings-rs==0.1.2 bloqade-ppvm==0.1.1

bench-peers: build
	@[ -x $(PEERS_VENV)/bin/python ] || $(PYTHON) -m venv $(PEERS_VENV) || echo "no virtual environment for the peers"
	@[ ! -x $(PEERS_VENV)/bin/python ] || $(PEERS_VENV)/bin/python -c "import importlib.metadata as m, sys; \
	  sys.exit(any(m.version(n) != v for n, v in (p.split('==') for p in sys.argv[1:])))" $(PEER_PACKAGES) 2>/dev/null || \
	  $(PEERS_VENV)/bin/python -m pip install -q --disable-pip-version-check $(PEER_PACKAGES) || \
	  echo "peer libraries not installed; running without them"
	-PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/peers.py --peer-python $(PEERS_VENV)/bin/python

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR).configure.log $(SANITIZE_DIR) $(SANITIZE_DIR).configure.log $(TSAN_DIR) $(TSAN_DIR).configure.log python/vantor/_kiln_core*.so
