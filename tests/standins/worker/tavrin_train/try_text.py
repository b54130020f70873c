"""Stand-in module tavrin_train.try_text (see _tries.py)."""

from tavrin_train._tries import main

if __name__ == "__main__":
    main("try_text")
