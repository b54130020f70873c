"""Stand-in module tavrin_train.launch: "--gpus=N -- run ...", the run spread over N processes.

It runs the run as the package does in one process, its "started" line saying the GPUs it was
given.
"""

import sys

from tavrin_train import _training

if __name__ == "__main__":
    args = sys.argv[1:]
    gpus = 1
    while args and args[0] != "--":
        if args[0].startswith("--gpus="):
            gpus = int(args[0][len("--gpus="):])
        args = args[1:]
    sys.argv = [sys.argv[0]] + args[1:]
    _training.main(gpus)
