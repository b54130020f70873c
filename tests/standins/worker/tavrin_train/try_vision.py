"""Stand-in module tavrin_train.try_vision."""

from tavrin_train._worker import main

if __name__ == "__main__":
    main("try_vision")
