"""The main job: discretize real features, then refine a fitted tree on real data."""

import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

PARTS = ("discretizers_demo", "refinora_demo")


def main():
    for index, name in enumerate(PARTS):
        if index > 0:
            print()
        importlib.import_module(name).main()


if __name__ == "__main__":
    main()
