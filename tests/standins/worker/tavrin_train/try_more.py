"""Stand-in module tavrin_train.try_more."""

from tavrin_train._worker import main

if __name__ == "__main__":
    main("try_more")
