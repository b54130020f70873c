"""Stand-in module tavrin_train.publish (see _tries.py)."""

from tavrin_train._tries import main

if __name__ == "__main__":
    main("publish")
