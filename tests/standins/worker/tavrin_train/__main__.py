"""Stand-in for a training run, the package run as a module itself."""

from tavrin_train import _training

_training.main()
