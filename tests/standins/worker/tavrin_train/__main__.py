"""Stand-in for a training run, the package run as a module itself."""

from tavrin_train._worker import main

main("")
