// sub/x.js
export default 42;
