# vantor: developer commands.  `make test` is what CI runs.
PYTHON ?= python3
BUILD_DIR ?= build
APT_PACKAGES := libtbb-dev libeigen3-dev zlib1g-dev libgtest-dev
PIP_PACKAGES := numpy tqdm pytest scikit-build-core cmake ninja

.PHONY: deps build test demo bench clean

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

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure
	$(PYTHON) -m pytest -q

demo: build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) examples/quickstart.py
	PYTHONPATH=$(CURDIR)/python $(PYTHON) examples/fermion_chain.py
	PYTHONPATH=$(CURDIR)/python $(PYTHON) examples/qaoa_scan.py

bench: build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR).configure.log python/vantor/_kiln_core*.so
