from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

def decode(coded: npt.NDArray[np.uint8], color: bool = ...,
           threads: Optional[Union[int, np.integer[Any]]] = ...) -> npt.NDArray[np.uint8]: ...
def version() -> int: ...
