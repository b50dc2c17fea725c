from typing import Optional

import numpy as np
import numpy.typing as npt

def decode(coded: npt.NDArray[np.uint8], color: bool = ..., threads: Optional[int] = ...) -> npt.NDArray[np.uint8]: ...
def version() -> int: ...
