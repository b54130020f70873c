"""Stand-in module tavrin_train.stream."""

from tavrin_train._worker import main

if __name__ == "__main__":
    main("stream")
