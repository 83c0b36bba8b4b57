// The console's account tools page script.
'use strict';
