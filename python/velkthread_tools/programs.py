"""Finding a program to run, never in the working directory: only the
absolute entries of PATH are searched (an empty or relative entry names the
working directory, or a folder below it)."""

import os
import shutil


def which(name):
    """The absolute path of the program called name on PATH, or None."""
    folders = [folder for folder in os.environ.get("PATH", "").split(os.pathsep) if os.path.isabs(folder)]
    return shutil.which(name, path=os.pathsep.join(folders)) if folders else None
