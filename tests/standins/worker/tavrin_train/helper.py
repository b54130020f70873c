"""Stand-in module tavrin_train.helper."""

from tavrin_train._worker import main

if __name__ == "__main__":
    main("helper")
